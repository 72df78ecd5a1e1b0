#include "record/record_schema.h"
