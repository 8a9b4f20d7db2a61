#pragma once

#include "app/app_state.h"
#include "platform/packet_interceptor.h"

namespace tarnwick {

// Every text empty, both lists empty, the tick count 0; then one interception
// object from the factory.
void initAppState(AppState& state, const PacketInterceptorFactory& createInterceptor);

// Frees the texts and lists and, last, destroys the interception object.
void releaseAppState(AppState& state);

}  // namespace tarnwick
