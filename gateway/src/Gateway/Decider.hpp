#pragma once

// The decider: the gateway's state as a fold of its recorded events (Gateway.Decider.State)
// and its step from a command to the events to record (Gateway.Decider.Step). Pure: no I/O
// and no clock; times come in commands and events.

#include "Gateway/Decider/State.hpp"
#include "Gateway/Decider/Step.hpp"
