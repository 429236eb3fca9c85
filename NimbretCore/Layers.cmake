# The core's layers, lowest first: the folders of NimbretCore that each build one static library,
# NimbretCore_<folder>, which links the layer below it and so every lower one, never a higher one.
# scripts/include-edges --check reads this list too and fails on an include of a higher layer.
set(NIMBRET_CORE_LAYERS text records store embedding indexing passages recall engine calendar)
# The core's folders above every layer: libraries of their own that link all the layers (NimbretCore) and are
# no part of it, as client/, the app's side of the services. scripts/include-edges --check ranks them above
# the layers, in this order.
set(NIMBRET_CORE_ABOVE_LAYERS client)
