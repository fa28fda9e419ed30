// The sample records (SampleHeader, PictureInfo, FrameRef, RenderInfo): include/zel/
// sample_records.h, which the client header uses too; this name is kept for the tree's includes.
#pragma once

#include "zel/sample_records.h"
