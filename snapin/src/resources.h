// The module's resources, assembled from each part's own file.
#pragma once

#include "mmc/winres.h"

// The whole table (res_core.cpp), with the parts' entries added.
const mmc::ModuleResources& LomarinResources();

// Each part's entries.
void AddCoreResources(mmc::ModuleResources& r);   // res_core.cpp
void AddNodeResources(mmc::ModuleResources& r);   // res_nodes.cpp
