// The client interface of libZelMediaStream: include/zel/media_streamer.h; this name is kept
// for the tree's includes.
#pragma once

#include "zel/media_streamer.h"
