/* The public header compiles as plain C (C99, pedantic, warnings as errors) on its own. */
#include "qvtavrelRemote.h"

int qvHeaderCheck(void);

int qvHeaderCheck(void) {
    ViSession vi = 0;
    ViReal64 measured = 0;
    ViStatus status = qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.5);
    if (status == 0) {
        status = qvTavrelRemote_Measure(vi, "0", 0, &measured);
    }
    return status != 0 || measured != 0;
}
