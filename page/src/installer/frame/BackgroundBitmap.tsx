import { useEffect, useRef } from 'react';
import picture from '../../assets/images/background.svg';

// Where frame.css places the picture: at the top left, 600 by 400.
const PICTURE_WIDTH = 600;
const PICTURE_HEIGHT = 400;

/**
 * The frame's background picture drawn once into a canvas behind the page, at
 * the screen's pixel density; `onDrawn` then lets the frame drop the same
 * picture as a vector. Drawn as a vector, its five shapes under wide blurs are
 * composed anew for every part of the window that repaints, which during an
 * installation is every frame of the carousel's fade and of the bar: on a
 * window painted without compositing that cost the web process a tenth of a
 * core beside the download and the archiver. From a bitmap the same pixels
 * cost a copy. Until it is drawn, or if it cannot be, the canvas is
 * transparent and the vector picture shows through.
 */
export function BackgroundBitmap({ onDrawn }: { onDrawn: () => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let mounted = true;
    void drawPicture(canvas.current).then((drawn) => {
      if (drawn && mounted) onDrawn();
    });
    return () => {
      mounted = false;
    };
  }, [onDrawn]);
  const scale = window.devicePixelRatio || 1;
  return (
    <canvas
      ref={canvas}
      className="page-background"
      width={Math.round(PICTURE_WIDTH * scale)}
      height={Math.round(PICTURE_HEIGHT * scale)}
      aria-hidden="true"
    />
  );
}

async function drawPicture(canvas: HTMLCanvasElement | null): Promise<boolean> {
  if (canvas === null) return false;
  try {
    const image = new Image();
    image.src = picture;
    await image.decode();
    const context = canvas.getContext('2d');
    if (context === null) return false;
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    return true;
  } catch (error) {
    console.warn('background bitmap', error);
    return false;
  }
}
