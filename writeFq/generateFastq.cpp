#include "generateFastq.h"
