// Process-wide set-up of MariaDB Connector/C.
//
// InitLibrary is thread-safe and cheap after the first call. Connector/C 3 keeps no per-thread
// state (mysql_thread_init and mysql_thread_end do nothing), so threads need no set-up of their
// own; the library is never torn down, since sessions may live until the process ends.
#pragma once

namespace mysql {

void InitLibrary();

}  // namespace mysql
