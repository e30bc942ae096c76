// The factories of the client library's manager interface (datamodel/api/managerapi.h).
//
// Each factory makes a new interface object seen through the level asked for, or null when
// memory runs out. The object is the same whichever factory made it, so any destroyer of its
// level or a level below destroys it; null is ignored.
#pragma once

#include "datamodel/api/managerapi.h"

nrManagerApi* nrCreateManagerApi();
nrManagerApi22* nrCreateManagerApi22();
nrManagerApi23* nrCreateManagerApi23();
nrManagerApi2008* nrCreateManagerApi2008();
nrManagerApi2010* nrCreateManagerApi2010();
void nrDestroyManagerApi(nrManagerApi* api);
void nrDestroyManagerApi22(nrManagerApi22* api);
void nrDestroyManagerApi23(nrManagerApi23* api);
void nrDestroyManagerApi2008(nrManagerApi2008* api);
void nrDestroyManagerApi2010(nrManagerApi2010* api);
