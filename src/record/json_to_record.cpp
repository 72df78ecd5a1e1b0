#include "record/json_to_record.h"
