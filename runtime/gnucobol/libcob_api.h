// The part of GnuCOBOL's libcob that this runtime uses, with the headers that
// libcob.h assumes but does not include. Every source of the runtime includes
// libcob through this header.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <libcob.h>
