module ferok.example/ferok-plugin/bindings/go

go 1.19
