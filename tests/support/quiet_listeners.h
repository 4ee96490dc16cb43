/*
 * Empty virtual bodies stand in for the room callbacks, so a notification that a derived listener
 * leaves alone returns at once and changes no state.
 */
#ifndef QUIET_LISTENERS_H
#define QUIET_LISTENERS_H

#include "lyn.h"

// A room listener that ignores every notification; tests override the few
// they watch.
class QuietRoomListener : public orvo::lyn::IRoom::IListener
{
public:
    // Repeat override in derived listeners: without it, a mistyped signature compiles as a new
    // function and this empty body still runs.
    void onJoinResult(Result) override {}
    void onLeaveIndication(Result, const orvo::UserId &) override {}
    void onPublicData(const char *, uint32, const orvo::UserId &) override {}
    void onPrivateData(const char *, uint32, const orvo::UserId &) override {}
    void onAppDataNotify(const orvo::String &, const orvo::String &) override {}
    void onRoomStatusNotify(orvo::lyn::RoomStatus) override {}
    void onConnectionStatus(orvo::lyn::ConnectionStatus) override {}
    // Takes std::string by value, not orvo::String by reference as above; an overrider's parameter
    // types must match.
    void onOutgoingInviteStatusNotify(orvo::lyn::OutgoingInviteType, std::string, std::string,
                                      orvo::lyn::OutgoingStatus, std::string) override
    {
    }
    void onStreamKeepAliveTimeoutNotify(std::string, std::string, int, std::string, int) override {}
};

#endif
