# The layer check against small trees: a clean one holds, and each kind of
# crossing is reported.
# Run as: cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

function(make_tree root)
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/driver/dsm.h "#pragma once\n")
  file(WRITE ${root}/driver/policy/rr.h "#pragma once\n")
  file(WRITE ${root}/driver/include/zantor/zantor.h "#pragma once\n")
  file(WRITE ${root}/driver/include/zantor/diag.h "#pragma once\n")
  file(WRITE ${root}/driver/dsm_init.cpp "#include \"dsm.h\"\n#include \"mpio/mpio.h\"\n")
  file(WRITE ${root}/platform/mpio/src/internal.h "#pragma once\n")
  file(WRITE ${root}/platform/mpio/src/engine.cpp "#include \"internal.h\"\n#include \"kernel/ntddk.h\"\n")
  file(WRITE ${root}/platform/mpio/CMakeLists.txt "target_link_libraries(plat_mpio PUBLIC plat_kernel)\n")
  file(WRITE ${root}/lab/hosts/host.cpp "#include \"zantor/zantor.h\"\n#include \"mpio/mpio.h\"\n")
  file(WRITE ${root}/lab/tests/host_test.cpp "#include \"dsm.h\"\n")
  file(WRITE ${root}/hbaconfig/main.cpp "#include \"win32/hbaapi.h\"\n")
  file(WRITE ${root}/hbaconfig/tests/fixture.h "#include \"lab/san/hba.h\"\n")
endfunction()

function(run_check root expect_ok expect_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "a clean tree failed the check:\n${err}")
  endif()
  if(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "the check missed: ${expect_text}")
  endif()
  if(expect_text)
    string(FIND "${err}" "${expect_text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the check did not say \"${expect_text}\":\n${err}")
    endif()
  endif()
endfunction()

set(tree ${WORK}/layers-tree)

make_tree(${tree})
run_check(${tree} TRUE "")

make_tree(${tree})
file(APPEND ${tree}/platform/mpio/src/engine.cpp "#include \"lab/hosts/host.h\"\n")
run_check(${tree} FALSE "platform/mpio/src/engine.cpp: platform/ includes \"lab/hosts/host.h\"")

make_tree(${tree})
file(APPEND ${tree}/platform/mpio/src/engine.cpp "#include \"dsm.h\"\n")
run_check(${tree} FALSE "platform/ includes \"dsm.h\"")

make_tree(${tree})
file(APPEND ${tree}/platform/mpio/CMakeLists.txt "target_link_libraries(plat_mpio PUBLIC lab_core)\n")
run_check(${tree} FALSE "platform/ names a lab or driver target")

make_tree(${tree})
file(APPEND ${tree}/hbaconfig/main.cpp "#include \"lab/san/hba.h\"\n")
run_check(${tree} FALSE "hbaconfig/main.cpp: a deliverable includes \"lab/san/hba.h\"")

make_tree(${tree})
file(APPEND ${tree}/lab/hosts/host.cpp "#include \"policy/rr.h\"\n")
run_check(${tree} FALSE "lab/ includes the driver's private header \"policy/rr.h\"")

make_tree(${tree})
file(APPEND ${tree}/lab/hosts/host.cpp "#include \"zantor/diag.h\"\n")
run_check(${tree} FALSE "lab/hosts/host.cpp: lab/ includes the driver's header \"zantor/diag.h\" (only zantor/zantor.h)")

file(REMOVE_RECURSE ${tree})
message("the check finds every kind of crossing")
