/* The simulated driver's header compiles as C beside the public header, and the two define the
 * IVI base types alike. Compiled as C11, which accepts a typedef repeated with the same type and
 * refuses one that differs: the guard by which the first header to come defines the types is
 * lifted before the second. (The demo's C programs include the two in the other order, as C99.) */
#include "qvtavrelRemote.h"
#undef QVTAVREL_VI_TYPES_DEFINED
#include "qvsim_qvtavrel.h"

int qvDriverHeaderCheck(void);

int qvDriverHeaderCheck(void) {
    qvTavrel_InitializeWithChannels_fn driverOpen = 0;
    return driverOpen == 0 && QVTAVREL_VAL_MEASURE_VOLTAGE == 1 && QVTAVRELREMOTE_PRIVILEGE_READ == 1;
}
