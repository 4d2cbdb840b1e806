/*
 * pg_config_os.h for Windows: the server's own platform header for it,
 * from the server headers behind this directory.
 */
#include "port/win32.h"
