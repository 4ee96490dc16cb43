/*
 * Turns result codes into fixed texts through one constant table. A code passes from the public
 * getErrorMessage to errorMessage, which scans the rows from the top and falls back to a general
 * sentence when none matches. Nothing here changes state or consults the engine, so lookups need
 * no lock.
 */
#include "errors.h"

#include "api.h"

namespace standin {

namespace {
// The compiler does not tie a row's name string to its enumerator, so a renamed or added code
// needs its row edited by hand. Row order does not change the result while codes are unique, but
// the null row must stay last.
const ErrorEntry kTable[] = {
    {kOk, "kOk", "The operation succeeded."},
    {kErrNotInitialised, "kErrNotInitialised", "The engine is not initialised."},
    {kErrAlreadyInitialised, "kErrAlreadyInitialised", "The engine is already initialised."},
    {kErrInvalidSite, "kErrInvalidSite",
     "The site is not an http://, https://, ws:// or wss:// URL."},
    {kErrInvalidArgument, "kErrInvalidArgument", "An argument of the call is invalid."},
    {kErrNotJoined, "kErrNotJoined", "The room is not joined."},
    {kErrAlreadyJoined, "kErrAlreadyJoined", "The room is already joined or being joined."},
    {kErrJoinRefused, "kErrJoinRefused", "The room refused the join request."},
    {kErrUnknownDevice, "kErrUnknownDevice", "No such device in this room."},
    {kErrNotOpen, "kErrNotOpen", "The microphone is not open."},
    {kErrAlreadyActive, "kErrAlreadyActive",
     "The device is already open or published, or another one is."},
    {kErrNotPublished, "kErrNotPublished", "Nothing of that kind is published."},
    {kErrNotPreviewing, "kErrNotPreviewing", "No camera is being previewed."},
    {kErrNotSubscribed, "kErrNotSubscribed", "The device is not subscribed."},
    {kErrAlreadySubscribed, "kErrAlreadySubscribed", "The device is already subscribed."},
    {kErrOwnDevice, "kErrOwnDevice", "A device of your own cannot be subscribed."},
    {kErrInvalidRender, "kErrInvalidRender", "The render is not a live render of this engine."},
    {kErrNoStream, "kErrNoStream", "The device has no stream that could be rendered."},
    {kErrInjected, "kErrInjected", "The operation failed (fault injected by the scenario)."},
    {kErrInitRefused, "kErrInitRefused", "The service refused the initialisation."},
    {kErrRoomUnusable, "kErrRoomUnusable",
     "The room object was closed when the engine was uninitialised."},
    {kErrUnsupportedOption, "kErrUnsupportedOption", "The option is not supported."},
    {kErrNotInitialisedYet, "kErrNotInitialisedYet",
     "The engine cannot be released: it was never initialised or is already released."},
    {kErrInitCancelled, "kErrInitCancelled",
     "The initialisation was cancelled by uninit before it completed."},
    {kErrCodecUnavailable, "kErrCodecUnavailable",
     "No encoder or decoder for the requested codec is installed."},
    {kErrMediaFailed, "kErrMediaFailed", "The media pipeline could not be built, or it failed."},
    {kErrDeviceUnavailable, "kErrDeviceUnavailable",
     "The device cannot be opened, or it failed or went away while open."},
    {kErrEngineUnavailable, "kErrEngineUnavailable",
     "The engine's media and network library could not be loaded."},
    {kErrServerUnreachable, "kErrServerUnreachable",
     "The room server could not be reached or refused the connection."},
    {kErrServerTimeout, "kErrServerTimeout", "The room server did not answer in time."},
    {kErrServerLost, "kErrServerLost", "The connection to the room server was lost."},
    {kErrRoomClosed, "kErrRoomClosed", "The room was closed on the room server."},
    {kErrServerCertificate, "kErrServerCertificate",
     "The room server's certificate was refused: not trusted, for another name, or out of date."},
    {kErrRemovedFromRoom, "kErrRemovedFromRoom",
     "The room server removed this member from the room."},
    {0, nullptr, nullptr},
};
} // namespace

// No length comes with the pointer: a caller walks until name is null. The array is static, so the
// pointer stays valid.
const ErrorEntry *errorTable()
{
    return kTable;
}

const char *errorMessage(Result code)
{
    // The scan ends on the null name, not on code 0, because kOk is 0 too and sits in the first
    // row. For 2005 it passes kOk and 2001 to 2004, then returns "The room is not joined."
    for (const ErrorEntry *e = kTable; e->name; ++e) {
        if (e->code == code)
            return e->message;
    }
    // Codes without a row, such as 1008 or 2028, end here, so the result is never null.
    return "An unknown error occurred.";
}

} // namespace standin

orvo::String orvo::lyn::ILYNEngine::getErrorMessage(Result code)
{
    return standin::errorMessage(code);
}
