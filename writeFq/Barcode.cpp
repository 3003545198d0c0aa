#include "Barcode.h"
