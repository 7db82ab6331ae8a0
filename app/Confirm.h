// The confirm call: an application recorded by an update starts on trial (the
// start-up stage arms the watchdog) and must make this call once it runs, or the
// watchdog resets it and the start-up stage goes back to the other partition.
#ifndef LUMIQO_CONFIRM_H
#define LUMIQO_CONFIRM_H

#include <stdint.h>

extern "C" {
// Records the running partition as the one to start and its record as
// confirmed (one status-page write, only when the page does not say so
// already), then stops the watchdog. 1 = confirmed; 0 = the write failed (the
// watchdog is left running, so the trial ends as if the call never came).
int TRIAL_Confirm(void);
}

#endif
