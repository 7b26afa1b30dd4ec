#pragma once

// The polling timer's interval for a query reply's "sleep_time" (seconds). A negative time polls
// at once, and one too long for the timer's int milliseconds waits as long as the timer can, so
// a job keeps polling instead of hanging on a timer that refuses to start.

int pollIntervalMs(int sleepSeconds);
