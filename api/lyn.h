#ifndef ORVO_LYN_H
#define ORVO_LYN_H

#include "lyn_audio.h"
#include "lyn_engine.h"
#include "lyn_render.h"
#include "lyn_room.h"
#include "lyn_screen.h"
#include "lyn_types.h"
#include "lyn_video.h"

#endif
