/* A library whose constructor writes through a null pointer: it faults while dlopen runs it,
   with the loader's lock held. */
#define FAULT_SITE __attribute__((noinline, visibility("default"), no_sanitize("undefined")))

/* Read at run time, so that the compiler cannot see the null pointer and drop the write. */
static volatile int* volatile s_Null = 0;

FAULT_SITE void OracleConstructorFault(void)
{
    *s_Null = 1;
}

__attribute__((constructor)) static void RunWhenLoaded(void)
{
    OracleConstructorFault();
}
