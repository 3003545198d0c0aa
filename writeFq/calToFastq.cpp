#include "calToFastq.h"
