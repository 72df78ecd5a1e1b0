#include "record/record_options.h"
