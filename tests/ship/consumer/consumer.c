/* A device program built against the installed libraries: every public
 * header, compiled as C, and a routine of each library. */
#include <stdio.h>

#include "all_headers.h"

int main(void)
{
    YLIBC_STRLIST *pList = YLIBCListAlloc(512);
    VOLUME_PATH_ID id = {0, 0};
    if (pList == NULL || YLIBCListAppend(&pList, "vol") < 0)
        return 1;
    const int parsed = YARVVolumePathParse("/volume2", &id);
    printf("ycore %d, yplatform %d/%d, updt %d\n", (int)pList->nItem, parsed, (int)id.volNumber,
           UPDTVersionCompare("6.1", "6.0.2"));
    YLIBCListFree(pList);
    return 0;
}
