# The links of message items, built by the chat database module.
target_link_libraries(NimbretCore_store PUBLIC NimbretMessages)
