// The renderer: it fills the entries of command_processor/renderer_entries.h, through which
// the draw and frame-end fronts reach it, when it starts.
#pragma once

#include "command_processor/renderer_entries.h"
