#pragma once
// The registry store; see platform/registry/registry.h.

#include "platform/registry/registry.h"
