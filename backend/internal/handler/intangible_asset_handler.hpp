#pragma once
// The intangible-asset register of the current organisation under
// "/finance/intangible-assets": list, order-number choices, read, create, update and
// delete. Every route needs the module key finance.
#include <cstdint>

#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/intangibleassetcrud/intangibleassetcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of the create and update bodies.
inline constexpr uint64_t kIntangibleAssetBodyLimit = 64 * 1024;

class IntangibleAssetHandler {
 public:
  IntangibleAssetHandler(intangibleassetcrud::IntangibleAssetCrud& assets, authn::UseCase& auth)
      : assets_(assets), auth_(auth) {}

  void List(http::Context& c);              // GET "": the page {"items","total"}
  void Create(http::Context& c);            // POST "": the stored asset
  void ListOrderNumbers(http::Context& c);  // GET "/order-numbers": list of texts
  void Get(http::Context& c);               // GET "/:id"
  void Update(http::Context& c);            // PUT "/:id": the saved asset
  void Delete(http::Context& c);            // DELETE "/:id": {"deleted": true}

 private:
  bool allowed(http::Context& c);

  intangibleassetcrud::IntangibleAssetCrud& assets_;
  authn::UseCase& auth_;
};

inline IntangibleAssetHandler NewIntangibleAssetHandler(
    intangibleassetcrud::IntangibleAssetCrud& assets, authn::UseCase& auth) {
  return IntangibleAssetHandler(assets, auth);
}

// The six routes on the gated API group, "order-numbers" before ":id".
void RegisterIntangibleAssetRoutes(const http::Group& gated, IntangibleAssetHandler& h);

}  // namespace tamrel::handler
