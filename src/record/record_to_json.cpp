#include "record/record_to_json.h"
