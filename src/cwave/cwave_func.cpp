// WAVE reader (being written).
#include "cwave_func.h"
#include "cint.h"

extern "C" {
FILE *wave_open(const char *, WAVE_INFO *header)
{
    *header = WAVE_INFO{};
    return nullptr;
}
int wave_read_double(FILE *, const WAVE_INFO *, double *, uint32_t, uint32_t) { return CWAVE_FAILURE; }
int wave_close(FILE *ptr) { return fclose(ptr) == 0 ? 0 : -1; }
}
