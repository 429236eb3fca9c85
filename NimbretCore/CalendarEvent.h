#pragma once

// The core's front door for the app's calendar: an event of the user's calendar and the schedule of its
// related-suggestion lookups.

#include "NimbretCore/calendar/CalendarEvent.h"
#include "NimbretCore/calendar/CalendarSchedule.h"
