// The one reset of what stays process-wide (option flags, command globals,
// clean-up flags, errno) to the state a fresh process starts in. Codec state
// lives in streams and needs none. Every unit and end-to-end test starts with
// it (a listener in process_reset.cpp); tests that run the command-line
// parser several times call it again in between.
#pragma once

void reset_process_state();
