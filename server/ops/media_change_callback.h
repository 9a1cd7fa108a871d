// The program's media-change callbacks: the one callback pointer handed to the image store
// whenever an image is opened for a job or for the image information.
#pragma once

#include "imagestore/media_callback.h"

// The callback every open of an image for a job or for the image information passes to the
// image store.
extern MEDIA_CHANGE_CALLBACK* g_mediaChangeCallback;
