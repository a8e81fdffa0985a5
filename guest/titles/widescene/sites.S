# The scene's two visibility tests, each one compare at its own label, so the
# title's game.toml can name the instructions (the build fills in their
# addresses). Called with the value in a0; v0 = 1 when the object is drawn.
        .set noreorder
        .text

# Screen X from the scene's own projection, left of the 4:3 right edge.
        .globl ws_edge_visible
        .globl ws_edge_site
ws_edge_visible:
ws_edge_site:
        slti    $v0, $a0, 320
        jr      $ra
        nop

# Depth nearer than the draw distance.
        .globl ws_near_enough
        .globl ws_far_site
ws_near_enough:
ws_far_site:
        slti    $v0, $a0, 2000
        jr      $ra
        nop
