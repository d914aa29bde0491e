#include "realtimedb/RealtimeDatabase.h"
