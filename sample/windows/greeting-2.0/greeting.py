def message():
    return "hello from greeting 2.0"
