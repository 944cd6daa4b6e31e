// The plan behind every entry: checked parameters, the tables built from
// them, and the frame loop that runs over any source of samples. The plan API
// (vired.h), the design's two entries and the Python bindings all end here.
// One header for the units that make it up, each of which says what it
// holds. Not installed.
#ifndef VIRED_PLAN_IMPL_H
#define VIRED_PLAN_IMPL_H

#include "layout.h"
#include "plan_tables.h"
#include "frame_loop.h"
#include "window_sources.h"
#include "design_driver.h"

#endif  // VIRED_PLAN_IMPL_H
