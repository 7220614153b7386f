// Placeholder: the strict readers land with the configuration work.
#include "core/config.h"
