#pragma once

// The polling timer's interval for a query reply's "sleep_time" (seconds). A negative time polls
// at once, and one too long for the timer's int milliseconds waits as long as the timer can, so
// a job keeps polling instead of hanging on a timer that refuses to start.

int pollIntervalMs(int sleepSeconds);

class QJsonValue;

// A query reply's "sleep_time" as whole seconds: 0 when missing or not a whole number, and a
// number beyond int's range held at its nearest end. Qt's own toInt() reads those as 0, which
// would turn a wait meant to be as long as possible into a poll at once.
int sleepTimeSeconds(const QJsonValue& value);
