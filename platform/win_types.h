// The Win32-shaped types, handles, GUIDs and codes: include/zel/win_types.h, which the client
// header uses too; this name is kept for the tree's includes.
#pragma once

#include "zel/win_types.h"
