#ifndef STANDIN_CODES_H
#define STANDIN_CODES_H

#include "api.h"

namespace standin {

// Every code the stand-in engine returns or reports. 0 is success. The
// console uses 1008 for a room it could not obtain, so ours start at 2001.
enum ErrorCode : Result {
    kOk = 0,
    kErrNotInitialised = 2001,
    kErrAlreadyInitialised = 2002,
    kErrInvalidSite = 2003,
    kErrInvalidArgument = 2004,
    kErrNotJoined = 2005,
    kErrAlreadyJoined = 2006,
    kErrJoinRefused = 2007,
    kErrUnknownDevice = 2008,
    kErrNotOpen = 2009,
    kErrAlreadyActive = 2010,
    kErrNotPublished = 2011,
    kErrNotPreviewing = 2012,
    kErrNotSubscribed = 2013,
    kErrAlreadySubscribed = 2014,
    kErrOwnDevice = 2015,
    kErrInvalidRender = 2016,
    kErrNoStream = 2017,
    kErrInjected = 2018,
    kErrInitRefused = 2019,
    kErrRoomUnusable = 2020,
    kErrUnsupportedOption = 2021,
    kErrNotInitialisedYet = 2022,
    kErrInitCancelled = 2023,
    kErrCodecUnavailable = 2024,
    kErrMediaFailed = 2025,
    kErrDeviceUnavailable = 2026,
    kErrEngineUnavailable = 2027,
    kErrServerUnreachable = 2030,
    kErrServerTimeout = 2031,
    kErrServerLost = 2032,
    kErrRoomClosed = 2033,
    kErrServerCertificate = 2034,
    kErrRemovedFromRoom = 2035,
};

} // namespace standin

#endif
