#ifndef STANDIN_SCENARIO_TERMS_H
#define STANDIN_SCENARIO_TERMS_H

// What the test control, the scenario file and the engine's rooms all speak
// of: the operations a fault names, an option as recorded, and what the
// network does to a stream.

#include <string>

namespace standin {
namespace control {

// Operations that can be made to fail.
enum class Op {
    OpenMicrophone,
    CloseMicrophone,
    Preview,
    Publish,
    Subscribe,
    AttachRender,
    PublishScreen,
    SubscribeScreen,
    Unpublish,
    Unsubscribe,
    UnpublishScreen,
    UnsubscribeScreen
};

// An option as it was set, its value as text (see engineOptions()).
struct OptionRecord {
    int option;
    std::string value;
};

// What the network does to the RTP packets of one direction of a stream
// (see setNetworkCondition()); scenario files give the same as phases.
struct NetworkCondition {
    double lossPercent = 0; // 0 to 100
    int burst = 1;          // mean length of a loss, in packets
    int delayMs = 0;
    int jitterMs = 0;
    int rateKbps = 0; // 0: no cap
};

} // namespace control
} // namespace standin

#endif
