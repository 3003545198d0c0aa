#include "writeFastq.h"
