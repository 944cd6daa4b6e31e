// Kaldi-compatible features for vired_tools._engine. Nothing yet.
#include "engine_kaldi.h"

int vired_engine_add_kaldi(PyObject *module)
{
    (void)module;
    return 0;
}
