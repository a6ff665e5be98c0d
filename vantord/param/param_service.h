// The Parameter Service thread: the web server's requests on 127.0.0.1:6907 and the control socket.
#pragma once

// Thread entry; the argument is the daemon's stop flag.
void* param_id(void* stop_flag);
