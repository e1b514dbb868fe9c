# Checks the include graph and the links of the layers:
#   - platform/ includes nothing of lab/ or the driver, and links no lab or
#     driver target;
#   - no deliverable's own code (outside its tests/) includes lab/;
#   - lab/'s own code (outside lab/tests/) includes of the driver only what
#     a loader sees of its image (zantor/zantor.h: the entry point, the
#     message table, the MOF resource); what the lab shows of the driver it
#     reads through WMI as the host's programs do.
# Run as: cmake -DROOT=<source tree> -P check_layers.cmake
# Prints each crossing and fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

set(deliverables driver mgmtlib cli tarnwell snapin install hbaconfig hostlookup)

# The driver's private headers, by the names they are included with.
file(GLOB_RECURSE driver_headers RELATIVE ${ROOT}/driver ${ROOT}/driver/*.h)
set(driver_private)
foreach(h ${driver_headers})
  if(NOT h MATCHES "^(include|tests)/")
    list(APPEND driver_private ${h})
  endif()
endforeach()

set(crossings)

# The quoted includes of a file that do not name a file beside it.
function(outside_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  get_filename_component(dir ${file} DIRECTORY)
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
    if(NOT EXISTS ${dir}/${name})
      list(APPEND names ${name})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(sources_of folder out)
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.cc)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# platform/: no lab, no driver.
sources_of(platform files)
foreach(f ${files})
  outside_includes(${f} names)
  foreach(n ${names})
    list(FIND driver_private ${n} private)
    if(n MATCHES "^(lab|driver|zantor)/" OR NOT private EQUAL -1)
      file(RELATIVE_PATH rel ${ROOT} ${f})
      list(APPEND crossings "${rel}: platform/ includes \"${n}\"")
    endif()
  endforeach()
endforeach()
file(GLOB_RECURSE platform_cmake ${ROOT}/platform/CMakeLists.txt ${ROOT}/platform/*.cmake)
foreach(f ${platform_cmake})
  file(STRINGS ${f} lines REGEX "(^|[ \t(])(lab_[A-Za-z0-9_]*|zantor)([ \t)]|$)")
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*#")
      file(RELATIVE_PATH rel ${ROOT} ${f})
      list(APPEND crossings "${rel}: platform/ names a lab or driver target: ${line}")
    endif()
  endforeach()
endforeach()

# Deliverables: no lab outside their tests (fuzz targets are tests too: each
# runs a deliverable against an in-process lab host).
foreach(d ${deliverables})
  sources_of(${d} files)
  foreach(f ${files})
    if(f MATCHES "/(tests|fuzz)/")
      continue()
    endif()
    outside_includes(${f} names)
    foreach(n ${names})
      if(n MATCHES "^lab/")
        file(RELATIVE_PATH rel ${ROOT} ${f})
        list(APPEND crossings "${rel}: a deliverable includes \"${n}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

# lab/: the driver's image header only, outside the tests.
file(GLOB_RECURSE driver_public RELATIVE ${ROOT}/driver/include ${ROOT}/driver/include/*.h)
set(driver_image "zantor/zantor.h")
sources_of(lab files)
foreach(f ${files})
  if(f MATCHES "/(tests|fuzz)/")
    continue()
  endif()
  outside_includes(${f} names)
  foreach(n ${names})
    list(FIND driver_private ${n} private)
    list(FIND driver_public ${n} public)
    if(n MATCHES "^driver/" OR NOT private EQUAL -1)
      file(RELATIVE_PATH rel ${ROOT} ${f})
      list(APPEND crossings "${rel}: lab/ includes the driver's private header \"${n}\"")
    elseif(NOT public EQUAL -1 AND NOT n STREQUAL driver_image)
      file(RELATIVE_PATH rel ${ROOT} ${f})
      list(APPEND crossings "${rel}: lab/ includes the driver's header \"${n}\" (only ${driver_image})")
    endif()
  endforeach()
endforeach()

if(crossings)
  list(LENGTH crossings count)
  foreach(c ${crossings})
    message("${c}")
  endforeach()
  message(FATAL_ERROR "${count} include(s) or link(s) cross the layers")
endif()
message("the layers hold")
