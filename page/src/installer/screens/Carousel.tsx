import { Text } from '@radix-ui/themes';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { imageUrl } from '../images';
import './screens.css';

export const CAROUSEL_INTERVAL_MS = 2000;

const slides = [
  { image: 'install_carousel_1', text: 'hint_install_carousel_1' },
  { image: 'install_carousel_2', text: 'hint_install_carousel_2' },
  { image: 'install_carousel_3', text: 'hint_install_carousel_3' },
] as const;

/**
 * Three slides in one place; the active one fades in as the last fades out.
 * The web engine reads the text of every slide into the carousel's own text,
 * hidden or not, so the slides are hidden from assistive technology as a
 * whole and the text of the slide on display is read from a paragraph of its
 * own.
 */
export function Carousel() {
  const { t } = useTranslation();
  const [active, setActive] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setActive((index) => (index + 1) % slides.length), CAROUSEL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <div className="carousel">
      <div aria-hidden="true">
        {slides.map((slide, index) => (
          <div
            key={slide.image}
            data-testid="carousel-slide"
            data-active={index === active}
            className="carousel-slide"
            style={{ opacity: index === active ? 1 : 0 }}
          >
            <div className="carousel-picture">
              <img src={imageUrl(slide.image)} alt="" draggable={false} />
            </div>
            <Text as="p" size="2" align="center">
              {t(slide.text)}
            </Text>
          </div>
        ))}
      </div>
      <p className="visually-hidden">{t((slides[active] ?? slides[0]).text)}</p>
    </div>
  );
}
