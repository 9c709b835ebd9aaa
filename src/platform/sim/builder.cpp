#include "platform/sim/sim_line.h"

namespace kova::sim {
HubSpec HostControllerSpec::MakeRootHub() {
    HubSpec hub;
    hub.deviceDesc = u"USB Root Hub (USB 3.0)";
    return hub;
}
}  // namespace kova::sim
