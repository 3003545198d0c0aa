#include "splitBarcode.h"
