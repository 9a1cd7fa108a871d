/*
 * Defines the shared media-change callback pointer, null until some code assigns it.
 */
#include "server/ops/media_change_callback.h"

MEDIA_CHANGE_CALLBACK* g_mediaChangeCallback = nullptr;
