/* A client of the demo in plain C: the library's public header qvtavrelRemote.h, the driver's
 * constants from its header qvsim_qvtavrel.h, and the library.
 *
 *   demo_client A   sets 1.5 V on channel 0, enables the output and measures it
 *   demo_client B   measures channel 0, lowers itself to read-only and tries to set a level,
 *                   which is refused on purpose: a read-only client may not change the instrument
 *
 * Both open "SimDev1" channels 0,1 with "Simulate=1". Without it an open looks the device up with
 * the device finder and reserves its channels in the machine-wide session table; the demo's
 * "SimDev1" is not a device the finder may choose, so such an open fails with 0xBFFA4000 (and a
 * reservation would let one process at a time hold channel 0). With "Simulate=1" the open takes
 * the product from the device's entry in the system configuration and reserves nothing; every
 * call still travels to the owner's instrument. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvsim_qvtavrel.h"
#include "qvtavrelRemote.h"

static char role[8];

/* Prints the outcome of a call on session vi: "ok", or the status code and the error's text. A
 * handle that names no session (0 after a failed open, a closed one) keeps no error: its call's
 * failure is the calling thread's, which session 0 reads. */
static void report(ViSession vi, const char* what, ViStatus status) {
    char text[1024] = "";
    ViStatus code = 0;
    if (status == 0) {
        printf("[client %s pid %ld] %s: ok\n", role, (long)getpid(), what);
    } else {
        if (qvTavrelRemote_GetError(vi, &code, (ViInt32)sizeof text, text) != 0) {
            qvTavrelRemote_GetError(0, &code, (ViInt32)sizeof text, text);
        }
        printf("[client %s pid %ld] %s: 0x%08X %s\n", role, (long)getpid(), what, (unsigned)status, text);
    }
    fflush(stdout);
}

static void measure(ViSession vi) {
    ViReal64 measured = 0;
    report(vi, "measure channel 0", qvTavrelRemote_Measure(vi, "0", QVTAVREL_VAL_MEASURE_VOLTAGE, &measured));
    printf("[client %s pid %ld] channel 0 measures %.3f V\n", role, (long)getpid(), measured);
}

int main(int argc, char** argv) {
    ViSession vi = 0;
    ViStatus status;
    if (argc != 2 || (strcmp(argv[1], "A") != 0 && strcmp(argv[1], "B") != 0)) {
        fprintf(stderr, "usage: demo_client A|B\n");
        return 2;
    }
    strcpy(role, argv[1]);
    status = qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi);
    report(vi, "open SimDev1 channels 0,1", status);
    if (status < 0) {
        return 1;
    }
    if (role[0] == 'A') {
        report(vi, "set 1.5 V on channel 0", qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.5));
        report(vi, "enable channel 0", qvTavrelRemote_ConfigureOutputEnabled(vi, "0", 1));
        measure(vi);
    } else {
        measure(vi);
        report(vi, "lower own privilege to read (1)",
               qvTavrelRemote_RequestPrivilege(vi, QVTAVRELREMOTE_PRIVILEGE_READ));
        report(vi, "set 2.0 V on channel 0, refused on purpose", qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 2.0));
    }
    report(vi, "close", qvTavrelRemote_close(vi));
    return 0;
}
