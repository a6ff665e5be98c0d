// The upgrade thread: the periodic version check and the plug-in upgrade states.
#pragma once

// Thread entry; the argument is the daemon's stop flag, on which the loop ends.
void* upgrade_run(void* stop_flag);
