#pragma once

// The host-tool stores, runner and proxy for files that also use Qt: the
// stores name a local variable "slots", which Qt's keyword macro would
// rewrite, so the macro is set aside while their headers are read.

#pragma push_macro("slots")
#undef slots
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "MacAmbervaleKit/tools/ScriptsRunner.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#pragma pop_macro("slots")
