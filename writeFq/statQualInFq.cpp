#include "statQualInFq.h"
