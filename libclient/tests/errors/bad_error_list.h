/* A list of codes with a line the table could not take: the code below has no message. */
/* @@ERROR-CODES-BEGIN@@ */
#define D_GOOD_CODE 1 /* A code with its message. */
#define D_CODE_WITHOUT_MESSAGE 2
/* @@ERROR-CODES-END@@ */
